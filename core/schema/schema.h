#pragma once

// Flow contract files: a named list of blocks written by people (YAML) or programs (JSON), read
// strictly. Reading tests form only; the laws a contract must obey are in laws.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/yaml.h"
#include "core/model/model.h"

namespace core::schema {

// A builtin body; a "module" body carries its sub flow as args.flow.
struct Body {
  std::string Builtin;
  base::json::Value Args = base::json::Value::object();
};

struct Block {
  std::string Name;  // becomes the BlockDef id
  std::string Kind;
  std::string Blade;  // "pure" or "effect"
  std::vector<model::Port> In;
  std::vector<model::Port> Out;
  std::vector<std::string> Capabilities;  // bare effect ids, no scope
  // Absent and present are told apart by the laws.
  std::optional<model::CostSurface> Cost;
  std::optional<schema::Body> Body;
  std::vector<model::TestCase> Tests;
};

struct Flow {
  std::string Name;
  std::optional<std::vector<Block>> Blocks;  // in the order written; null when never set
};

base::json::Value toJSON(const Body& b);
base::json::Value toJSON(const Block& b);
base::json::Value toJSON(const Flow& f);

// A JSON contract, strictly: a member that matches no field (letter case aside) is refused at
// any depth but inside free values, and so is anything but white space after the document.
base::Result<Flow> Parse(std::string_view json);
// True for names ending in ".yaml" or ".yml", exactly.
bool IsYAML(std::string_view name);
// YAML names through NormaliseYAML first, every other name as JSON.
base::Result<Flow> ParseFile(std::string_view name, std::string_view data);
// The first YAML document as JSON, keys in sorted order; no document gives null.
base::Result<std::string> NormaliseYAML(std::string_view yaml);
// The recursive step of NormaliseYAML: keys as text, time values refused.
base::Result<base::json::Value> normalise(const base::yaml::Node& n);
// The sub flow of a module body's args.flow (nullptr when absent).
base::Result<Flow> SubFlow(const base::json::Value* flow);
// The contract block as a block definition; applies no laws and never fails.
model::BlockDef BlockDef(const Block& b);

}  // namespace core::schema
