// The AppUserModelID and the jump list's tasks, through the shell's COM interfaces.
#include "app/taskbar_tasks.h"

#include <objbase.h>
#include <objectarray.h>
#include <propidl.h>
#include <propsys.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstring>
#include <iostream>
#include <thread>

namespace corvala {
namespace {

// PKEY_Title, {F29F85E0-4FF9-1068-AB91-08002B27B3D9} 2: the task's text in the jump list.
const PROPERTYKEY kTitleKey = {{0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}}, 2};

// Owns one COM reference and releases it at the end of the scope, so early returns need no
// cleanup. out() overwrites p without releasing it, so it is for an empty holder only.
template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// GetModuleFileNameW cuts a path that does not fit and returns the buffer size, so only a smaller
// length proves the path whole. Otherwise the buffer doubles, from 260 to 520 and so on. An empty
// result means the call failed.
std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// IShellLinkW has no setter for a title, so it goes in through the link's property store, and
// Commit is what keeps it.
HRESULT set_title(IShellLinkW* link, const std::wstring& title) {
  Com<IPropertyStore> store;
  HRESULT result = link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(store.out()));
  if (FAILED(result)) return result;
  PROPVARIANT value;
  PropVariantInit(&value);
  // In bytes, with the terminator: "Signalton spielen" has 17 characters, so (17 + 1) * 2 = 36.
  const size_t bytes = (title.size() + 1) * sizeof(wchar_t);
  value.vt = VT_LPWSTR;
  // PropVariantClear frees the string with CoTaskMemFree, so it has to come from the matching
  // allocator.
  value.pwszVal = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (!value.pwszVal) return E_OUTOFMEMORY;
  std::memcpy(value.pwszVal, title.c_str(), bytes);
  result = store->SetValue(kTitleKey, value);
  PropVariantClear(&value);
  return FAILED(result) ? result : store->Commit();
}

HRESULT add_task(IObjectCollection* collection, const std::wstring& program, const TaskbarTask& task) {
  Com<IShellLinkW> link;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(link.out()));
  if (FAILED(result)) return result;
  link->SetPath(program.c_str());
  link->SetArguments(task.arguments.c_str());
  link->SetDescription(task.description.c_str());
  link->SetIconLocation(program.c_str(), 0);
  result = set_title(link.p, task.title);
  if (FAILED(result)) return result;
  return collection->AddObject(link.p);
}

HRESULT write_jump_list() {
  const std::wstring program = own_path();
  if (program.empty()) return HRESULT_FROM_WIN32(GetLastError());
  Com<ICustomDestinationList> list;
  HRESULT result = CoCreateInstance(CLSID_DestinationList, nullptr, CLSCTX_INPROC_SERVER, IID_ICustomDestinationList,
                                    reinterpret_cast<void**>(list.out()));
  if (FAILED(result)) return result;
  // Has to precede BeginList and match the process's ID, or the list would belong to another
  // taskbar button.
  list->SetAppID(APP_USER_MODEL_ID);
  UINT slots = 0;
  Com<IObjectArray> removed;
  result = list->BeginList(&slots, IID_IObjectArray, reinterpret_cast<void**>(removed.out()));
  if (FAILED(result)) return result;
  Com<IObjectCollection> tasks;
  result = CoCreateInstance(CLSID_EnumerableObjectCollection, nullptr, CLSCTX_INPROC_SERVER, IID_IObjectCollection,
                            reinterpret_cast<void**>(tasks.out()));
  // The first failure, including that of creating the collection, stays in result and skips the
  // remaining steps down to the abort.
  for (const auto& task : taskbar_tasks()) {
    if (SUCCEEDED(result)) result = add_task(tasks.p, program, task);
  }
  Com<IObjectArray> array;
  if (SUCCEEDED(result)) result = tasks->QueryInterface(IID_IObjectArray, reinterpret_cast<void**>(array.out()));
  if (SUCCEEDED(result)) result = list->AddUserTasks(array.p);
  if (FAILED(result)) {
    list->AbortList();
    return result;
  }
  return list->CommitList();
}

}  // namespace

struct TaskbarTasksUpdate::Running {
  std::thread thread;
};

void set_app_user_model_id() { SetCurrentProcessExplicitAppUserModelID(APP_USER_MODEL_ID); }

TaskbarTasksUpdate::TaskbarTasksUpdate() : running_(new Running) {
  running_->thread = std::thread([] {
    // COM is set up per thread. A failed CoInitializeEx must not be balanced by CoUninitialize,
    // hence the early return. The interfaces held in write_jump_list are released when it returns,
    // before COM is shut down.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
    const HRESULT result = write_jump_list();
    if (FAILED(result)) std::cerr << "corvala: the jump list was not written (" << std::hex << result << ")\n";
    CoUninitialize();
  });
}

// Joining comes first because destroying a std::thread that is still joinable ends the process.
TaskbarTasksUpdate::~TaskbarTasksUpdate() {
  running_->thread.join();
  delete running_;
}

}  // namespace corvala
