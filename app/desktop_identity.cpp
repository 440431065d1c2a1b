#include "app/desktop_identity.h"

#include <algorithm>
#include <iterator>
#include <map>

#include <QGuiApplication>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace corvala {
namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Decodes a size's PNG only when something asks for that size. A QIcon filled with addFile would
// decode all seven, and look through Qt's image plug-ins, while the first window is built; the
// offscreen platform never asks, X11 asks when the window is made.
class BellIconEngine : public QIconEngine {
 public:
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int wanted = std::max(size.width(), size.height());
    int source = kSizes[std::size(kSizes) - 1];
    for (const int available : kSizes) {
      if (available >= wanted) {
        source = available;
        break;
      }
    }
    auto& loaded = loaded_[source];
    if (loaded.isNull()) {
      QImageReader reader(QStringLiteral(":/icons/corvala-%1.png").arg(source), "png");
      reader.setAutoDetectImageFormat(false);  // Qt's own PNG reader, without loading every image plug-in first
      loaded = QPixmap::fromImage(reader.read());
    }
    if (loaded.size() == size || loaded.isNull()) return loaded;
    return loaded.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min({size.width(), size.height(), kSizes[std::size(kSizes) - 1]});
    return {side, side};
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (const int size : kSizes) sizes.append(QSize(size, size));
    return sizes;
  }
  QString key() const override { return QStringLiteral("corvala-bell"); }
  QIconEngine* clone() const override { return new BellIconEngine(*this); }

 private:
  std::map<int, QPixmap> loaded_;
};

}  // namespace

QIcon application_icon() { return QIcon(new BellIconEngine); }

void apply_desktop_entry() { QGuiApplication::setDesktopFileName(QString::fromLatin1(DESKTOP_ID)); }

void apply_application_icon() {
  // Once: the windows share the icon, and its decoded sizes with it.
  if (QGuiApplication::windowIcon().isNull()) QGuiApplication::setWindowIcon(application_icon());
}

}  // namespace corvala
