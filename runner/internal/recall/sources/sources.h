#pragma once

// The documents of the search index: workspace files, a folder of Markdown notes, the stored
// media records, the assistant's memory and the hosted recall feed. Each source lists its
// documents afresh at every call and keeps nothing between calls.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "runner/internal/media/media.h"
#include "runner/internal/memory/entry.h"
#include "runner/internal/memory/store.h"
#include "runner/internal/recall/service.h"

namespace runner::recall::sources {

// The largest file that is read into the index.
inline constexpr size_t kMaxFileSize = 1u << 20;
// How much of a file the text test looks at.
inline constexpr size_t kBinaryProbe = 8192;

// True when `known` holds "<source>:<doc id>" with the Hash of the document's text.
bool DocHash(const std::map<std::string, std::string>& known, std::string_view source,
             const Doc& doc);

// The file name looks like a key, a certificate or a credentials file.
bool isSecret(std::string_view name);
// A zero byte within the first kBinaryProbe bytes.
bool isBinary(std::string_view content);

// The ignore rules of one root, from its own .gitignore only.
struct gitignore {
  std::set<std::string, std::less<>> dirs;  // names that exclude folders only
  std::vector<std::string> endings;         // from "*.ext" lines, with their dot
  std::set<std::string, std::less<>> names;

  bool match(std::string_view rel, bool isDir) const;
};
gitignore readGitignore(const std::string& root);

// The base name of the media file, with the stamp of its duration when it has one.
std::string titleOf(const media::Index& record);
// The entry's local date and the head of its text.
std::string titleOfEntry(const memory::Entry& entry);

using RootsFn = std::function<std::vector<std::string>()>;

// Text files under the roots; a root may be a link, links below it are never followed.
class Files final : public Source {
 public:
  explicit Files(RootsFn roots) : roots_(std::move(roots)) {}
  std::string ID() const override { return "files"; }
  base::Result<SourceDocs> Docs(const base::Context& ctx,
                                const std::map<std::string, std::string>& known) override;

 private:
  RootsFn roots_;
};
std::shared_ptr<Files> NewFilesFn(RootsFn roots);

// The Markdown files (".md" in any case) under one folder; links are never followed. (A class
// may not share its name with its method, hence the longer name.)
class DocsFolder final : public Source {
 public:
  explicit DocsFolder(std::string root) : root_(std::move(root)) {}
  std::string ID() const override { return "docs"; }
  base::Result<SourceDocs> Docs(const base::Context& ctx,
                                const std::map<std::string, std::string>& known) override;

 private:
  std::string root_;
};
std::shared_ptr<DocsFolder> NewDocs(std::string root);

// The media records of the folders, newest first within each.
class Media final : public Source {
 public:
  explicit Media(std::vector<std::string> dirs) : Dirs(std::move(dirs)) {}
  std::string ID() const override { return "media"; }
  base::Result<SourceDocs> Docs(const base::Context& ctx,
                                const std::map<std::string, std::string>& known) override;

  std::vector<std::string> Dirs;
};
std::shared_ptr<Media> NewMedia(std::vector<std::string> dirs);

// The assistant's memory entries, without the episodes a summary covers.
class Memory final : public Source {
 public:
  explicit Memory(std::shared_ptr<memory::Store> store) : Store(std::move(store)) {}
  std::string ID() const override { return "memory"; }
  base::Result<SourceDocs> Docs(const base::Context& ctx,
                                const std::map<std::string, std::string>& known) override;

  std::shared_ptr<memory::Store> Store;
  int Limit = 0;  // <= 0: all entries
};
std::shared_ptr<Memory> NewMemory(std::shared_ptr<memory::Store> store);

// The items of the hosted recall feed, GET <base>/api/ctx/recall-source.
class Cloud final : public Source {
 public:
  Cloud(std::string baseURL, std::string token, std::shared_ptr<const base::http::Client> client)
      : baseURL_(std::move(baseURL)), token_(std::move(token)), client_(std::move(client)) {}
  std::string ID() const override { return "cloud"; }
  base::Result<SourceDocs> Docs(const base::Context& ctx,
                                const std::map<std::string, std::string>& known) override;

 private:
  std::string baseURL_;
  std::string token_;
  std::shared_ptr<const base::http::Client> client_;
};
// One trailing "/" of the base is dropped; the client gives up on an exchange after 5 s.
std::shared_ptr<Cloud> NewCloud(std::string baseURL, std::string token);

}  // namespace runner::recall::sources
