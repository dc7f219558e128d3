#include "desktop/src/context/acl.h"

#include <fmt/format.h>

#include <algorithm>

namespace desktop::context {

namespace {

bool anyMatches(const std::vector<LabelGlob>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const LabelGlob& g) { return g.matches(label); });
}

}  // namespace

std::shared_ptr<const AccessTables> build_access_tables(std::string_view webBase) {
  auto tables = std::make_shared<AccessTables>();
  tables->manifests = build_manifest_map();
  tables->table =
      resolve_command_table(tables->manifests, {local_capability(), remote_capability(webBase)});
  return tables;
}

std::string not_allowed_by_acl(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

base::Result<std::shared_ptr<const AccessCheck>> AccessCheck::make(
    std::shared_ptr<const AccessTables> tables, std::string_view pageOrigin) {
  if (!tables) return base::fail(base::Error("the access check needs its tables"));
  auto origin = parse_page_address(pageOrigin);
  if (!origin) return base::fail(base::wrapf(origin.error(), "page origin {}: {}", pageOrigin));
  return std::shared_ptr<const AccessCheck>(new AccessCheck(std::move(tables), *origin));
}

AccessCheck::AccessCheck(std::shared_ptr<const AccessTables> tables, PageAddress origin)
    : tables_(std::move(tables)), origin_(std::move(origin)) {}

bool AccessCheck::isLocalPage(std::string_view pageUrl) const {
  auto page = parse_page_address(pageUrl);
  return page && page->scheme == origin_.scheme && page->host == origin_.host &&
         page->port == origin_.port;
}

std::expected<void, std::string> AccessCheck::check(std::string_view command,
                                                    const Caller& caller) const {
  std::lock_guard lock(mu_);
  auto refuse = [&] { return std::unexpected(not_allowed_by_acl(command)); };

  // A window's grants are for the document the window shows; an embedded browser view or a
  // frame inside a page shows someone else's.
  if (!caller.topFrame || caller.webviewLabel != caller.windowLabel) return refuse();

  const ResolvedTable& table = tables_->table;
  std::string name(command);
  if (table.denied.contains(name)) return refuse();
  auto entry = table.allowed.find(name);
  if (entry == table.allowed.end()) return refuse();

  bool local = isLocalPage(caller.pageUrl);
  std::optional<PageAddress> remote;
  if (!local) {
    auto page = parse_page_address(caller.pageUrl);
    if (!page) return refuse();
    remote = std::move(*page);
  }
  for (const CommandGrant& g : entry->second) {
    bool fits = local ? g.local : (!g.local && g.remoteUrl && g.remoteUrl->matches(*remote));
    if (!fits) continue;
    if (anyMatches(g.webviews, caller.webviewLabel) || anyMatches(g.windows, caller.windowLabel)) {
      return {};
    }
  }
  return refuse();
}

}  // namespace desktop::context
