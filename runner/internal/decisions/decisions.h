#pragma once

// Decision records: a journal decision promoted into a numbered Markdown file with a YAML front
// matter in the project's .vemora/decisions, listed through index.json.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace runner::decisions {

// A Markdown file in the records' folder that has no front matter: a read-me, not a record.
inline const base::ErrorKind kNoFrontMatter{"no front matter"};

struct Decision {
  int Num = 0;
  std::string ID;  // Num as "%04d"
  std::string JournalID;
  std::string At;  // RFC 3339, as the journal holds it
  std::string Title;
  std::vector<std::string> Paths;
  std::string Commit;
  std::string Task;
  std::string Role;
  std::string Why;
  std::string Alternatives;  // required
  std::string Risks;
};

// One row of index.json.
struct Entry {
  std::string ID;
  std::string JournalID;
  std::string Title;
  std::vector<std::string> Paths;
  std::string At;
  std::string Commit;
  std::string File;  // the record's file name, without folder
};

base::json::Value toJSON(const Entry& e);

// <project>/.vemora/decisions.
std::string Dir(const std::string& project);
// The title transliterated and cut to at most 56 bytes of a-z, 0-9 and "-"; "decision" when
// nothing is left.
std::string Slug(std::string_view title);
// "%04d-<slug>.md".
std::string FileName(int num, std::string_view title);

// Writes the record file (mode 0644) atomically, replacing what is at the path.
base::Status WriteFile(const std::string& path, const Decision& d);
base::Result<Decision> ReadFile(const std::string& path);

// Rebuilds index.json from the records and gives their count; Markdown files without front
// matter are left out.
base::Result<int> Reindex(const std::string& project);
// The index, rebuilt first when it is missing or unreadable.
base::Result<std::vector<Entry>> List(const std::string& project);
// The lowest number above every number in use: in the index, and in the names of records,
// reservations and records being written.
base::Result<int> nextNumber(const std::string& project);
// Writes the record under a freshly reserved number and gives its full path; a journal decision
// promoted before gives the path of its record.
base::Result<std::string> Promote(const std::string& project, Decision d);
// Promotes the decision of the journal event `id` of the journal at `journalPath`.
base::Result<std::string> FromJournal(const std::string& project, const std::string& journalPath,
                                      const std::string& id, const std::string& commit);

}  // namespace runner::decisions
