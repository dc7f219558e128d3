#pragma once

// The laws a flow contract or a block graph obeys before it is planned and run. Each law that
// fails adds one Issue, in a fixed order, and checking goes on; no issues means lawful. The
// messages are shown to users unchanged.

#include <string>
#include <vector>

#include "base/json.h"
#include "core/model/model.h"
#include "core/schema/schema.h"

namespace core::schema {

struct Issue {
  std::string Path;  // "flow", "blocks[0] fetch.in[1] url", "graph", "block b1"
  std::string Msg;

  // The path, ": ", the message.
  std::string String() const;
  bool operator==(const Issue&) const = default;
};

base::json::Value toJSON(const Issue& i);

std::vector<Issue> Validate(const Flow& flow);
std::vector<Issue> ValidateGraph(const model::BlockGraph& graph);

}  // namespace core::schema
