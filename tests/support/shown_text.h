#pragma once
// What a widget shows of a text, as the user reads it: Qt reads the text as markup when its format
// is rich text, or automatic and the text looks like markup (a tooltip is always automatic).
#include <QString>
#include <QTextDocument>

namespace corvala::testing {

inline QString shown_text(const QString& text, Qt::TextFormat format) {
  if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text))) return text;
  QTextDocument document;
#if QT_CONFIG(textmarkdownreader)
  if (format == Qt::MarkdownText) {
    document.setMarkdown(text);
    return document.toPlainText();
  }
#endif
  // A Qt built without the Markdown reader shows Markdown as plain text.
  if (format == Qt::MarkdownText) return text;
  document.setHtml(text);
  return document.toPlainText();
}

}  // namespace corvala::testing
