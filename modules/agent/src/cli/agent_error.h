// The error of every verb and planner. Its message is exactly what the user
// sees after "kestrel-agent: ".
#pragma once

#include <string>
#include <utility>

namespace cli {

struct AgentError {
  enum class Kind {
    Usage,    // the request is wrong
    Failure,  // the environment failed
  };
  Kind kind;
  std::string message;

  static AgentError usage(std::string m) { return {Kind::Usage, std::move(m)}; }
  static AgentError failure(std::string m) { return {Kind::Failure, std::move(m)}; }
};

}  // namespace cli
