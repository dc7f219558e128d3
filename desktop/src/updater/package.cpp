#include "desktop/src/updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/fs.h"

namespace desktop::updater {

namespace fs = std::filesystem;

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archiveError(archive* a) {
  const char* e = archive_error_string(a);
  return e != nullptr ? e : "unreadable archive";
}

base::Error sysError(std::string_view what, const fs::path& path, int err) {
  return base::errorf("cannot {} {}: {}", what, path.string(), std::strerror(err));
}

base::Status writeExecutable(const fs::path& path, std::string_view data) {
  if (auto s = base::fs::writeFileAtomic(path.string(), data, 0755); !s) {
    return base::fail(base::wrapf(s.error(), "cannot write {}: {}", path.string()));
  }
  return {};
}

fs::path beside(const fs::path& target, std::string_view suffix) {
  return target.parent_path() / ("." + target.filename().string() + std::string(suffix));
}

}  // namespace

base::Result<PackageFiles> read_package(std::string_view bytes) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return base::fail(base::Error("cannot read the package"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return base::fail(
        base::errorf("the package is not a gzip tar archive: {}", archiveError(a.get())));
  }
  std::optional<std::string> program;
  std::optional<std::string> runner;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      return base::fail(base::errorf("the package cannot be read: {}", archiveError(a.get())));
    }
    const char* raw = archive_entry_pathname(entry);
    std::string_view name = raw != nullptr ? raw : "";
    if (name.starts_with("./")) name.remove_prefix(2);
    std::optional<std::string>* slot = nullptr;
    if (name == kProgramEntry) slot = &program;
    if (name == kRunnerEntry) slot = &runner;
    if (slot == nullptr || archive_entry_filetype(entry) != AE_IFREG) {
      return base::fail(
          base::errorf("the package holds an unexpected entry {}", base::quote(name)));
    }
    if (*slot) {
      return base::fail(base::errorf("the package holds {} twice", base::quote(name)));
    }
    std::string data;
    char buf[64 * 1024];
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) {
        return base::fail(base::errorf("the package cannot be read: {}", archiveError(a.get())));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    *slot = std::move(data);
  }
  if (!program) return base::fail(base::errorf("the package has no {}", kProgramEntry));
  if (!runner) return base::fail(base::errorf("the package has no {}", kRunnerEntry));
  return PackageFiles{std::move(*program), std::move(*runner)};
}

base::Status install_package(const PackageFiles& files, const fs::path& program) {
  const fs::path runner = program.parent_path() / std::string(kRunnerEntry);
  const fs::path newRunner = beside(runner, ".update");
  const fs::path newProgram = beside(program, ".update");
  const fs::path oldRunner = beside(runner, ".previous");
  auto cleanup = [&] {
    ::unlink(newRunner.c_str());
    ::unlink(newProgram.c_str());
  };
  if (auto s = writeExecutable(newRunner, files.runner); !s) return s;
  if (auto s = writeExecutable(newProgram, files.program); !s) {
    cleanup();
    return s;
  }
  // A second name for the old runner, to put back if the program cannot be replaced.
  ::unlink(oldRunner.c_str());
  bool hadRunner = ::link(runner.c_str(), oldRunner.c_str()) == 0;
  if (!hadRunner && errno != ENOENT) {
    int err = errno;
    cleanup();
    return base::fail(sysError("keep", runner, err));
  }
  if (::rename(newRunner.c_str(), runner.c_str()) != 0) {
    int err = errno;
    cleanup();
    if (hadRunner) ::unlink(oldRunner.c_str());
    return base::fail(sysError("replace", runner, err));
  }
  if (::rename(newProgram.c_str(), program.c_str()) != 0) {
    int err = errno;
    if (hadRunner) {
      ::rename(oldRunner.c_str(), runner.c_str());
    } else {
      ::unlink(runner.c_str());
    }
    cleanup();
    return base::fail(sysError("replace", program, err));
  }
  if (hadRunner) ::unlink(oldRunner.c_str());
  return {};
}

}  // namespace desktop::updater
