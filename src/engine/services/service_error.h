// The refusals of the engine-level services (consumers, subscriptions, settings, disk pressure):
// each carries the Python exception class it is raised as and its exact message. They have no
// error code; the binding raises them as they are.
//
// Thread-safety: plain values.
#pragma once

#include <string>

namespace rodad::engine::services {

struct ServiceError {
  enum class Kind { value_error, runtime_error, engine_closed };
  Kind kind;
  std::string message;

  static ServiceError value(std::string m) { return {Kind::value_error, std::move(m)}; }
  static ServiceError runtime(std::string m) { return {Kind::runtime_error, std::move(m)}; }
  static ServiceError closed(std::string m) { return {Kind::engine_closed, std::move(m)}; }
};

}  // namespace rodad::engine::services
