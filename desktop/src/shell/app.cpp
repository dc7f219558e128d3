#include "desktop/src/shell/app.h"

#include <future>

namespace desktop::shell {

base::Result<std::optional<std::string>> Dialogs::pickFolderBlocking(const FolderDialog& d) {
  if (onMainThread())
    return base::fail(base::Error("a blocking dialog cannot wait on the main thread"));
  auto p = std::make_shared<std::promise<std::optional<std::string>>>();
  auto f = p->get_future();
  pickFolder(d, [p](std::optional<std::string> r) { p->set_value(std::move(r)); });
  return f.get();
}

base::Result<bool> Dialogs::confirmBlocking(const ConfirmDialog& d) {
  if (onMainThread())
    return base::fail(base::Error("a blocking dialog cannot wait on the main thread"));
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  confirm(d, [p](bool r) { p->set_value(r); });
  return f.get();
}

MenuItem MenuItem::plain(std::string id, std::string text, std::string accel) {
  MenuItem m;
  m.kind = Kind::Plain;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accel);
  return m;
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked) {
  MenuItem m;
  m.kind = Kind::Check;
  m.id = std::move(id);
  m.text = std::move(text);
  m.checked = checked;
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

MenuItem MenuItem::standardItem(Standard s) {
  MenuItem m;
  m.kind = Kind::Standard;
  m.standard = s;
  return m;
}

}  // namespace desktop::shell
