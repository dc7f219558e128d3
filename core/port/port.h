#pragma once

// What running code implements so that the routers of package lane can hold it: an execution
// lane runs blocks of one language, a class executor serves one offer of a lane table.

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/model/model.h"

namespace core::port {

// Free values by port name: the inputs given to a block, the outputs it gives back.
using Values = std::map<std::string, base::json::Value>;

class Lane {
 public:
  virtual ~Lane();
  // The execution language the lane runs, such as "shell".
  virtual std::string Language() const = 0;
  virtual base::Result<Values> Run(const base::Context& ctx, const model::BlockDef& def,
                                   const Values& inputs) = 0;
};

class ClassExecutor {
 public:
  virtual ~ClassExecutor();
  // The id of the lane offer it serves.
  virtual std::string Lane() const = 0;
  virtual base::Result<Values> Run(const base::Context& ctx, const model::BlockDef& def,
                                   const Values& inputs) = 0;
};

}  // namespace core::port
