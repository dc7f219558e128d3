#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/src/context/capabilities.h"
#include "desktop/src/context/manifests.h"

namespace desktop::context {

// The manifests and the resolved command table the access check is made from. Built once at
// start; read-only from then on.
struct AccessTables {
  ManifestMap manifests;
  ResolvedTable table;
};

// The twenty manifests and the table of both capabilities for this web base. Throws
// ContextBuildError on an invalid constant.
std::shared_ptr<const AccessTables> build_access_tables(std::string_view webBase);

// "Command {name} not allowed by ACL": the page's rejection text for a refused call.
std::string not_allowed_by_acl(std::string_view command);

// Who makes a call, as the shell's engine reports it (never as the page says).
struct Caller {
  std::string_view windowLabel;   // the window holding the calling web view
  std::string_view webviewLabel;  // the calling web view; a window's own view has its label
  std::string_view pageUrl;       // the committed address of the calling document
  // The call comes from the web view's top-level document. Sub-frames share the web view but
  // not its address, so they get no command at all; off unless the shell says so.
  bool topFrame = false;
};

// Decides, for every IPC call, whether the calling page may make it, before anything of the call
// runs. Thread-safe; each check holds the check's lock for its whole length.
class AccessCheck {
 public:
  // `pageOrigin` is the shell's origin of the embedded pages ("vemora-page://localhost"): a page
  // under it is a local page, every other page is remote and judged by its address.
  static base::Result<std::shared_ptr<const AccessCheck>> make(
      std::shared_ptr<const AccessTables> tables, std::string_view pageOrigin);

  // Nothing, or the refusal text "Command {name} not allowed by ACL".
  std::expected<void, std::string> check(std::string_view command, const Caller& caller) const;

  // Whether the address is one of the program's own pages.
  bool isLocalPage(std::string_view pageUrl) const;

  const AccessTables& tables() const { return *tables_; }

 private:
  AccessCheck(std::shared_ptr<const AccessTables> tables, PageAddress origin);

  std::shared_ptr<const AccessTables> tables_;
  PageAddress origin_;
  mutable std::mutex mu_;
};

}  // namespace desktop::context
