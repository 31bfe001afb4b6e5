// How a service consults the protection engine: text that came from outside the program
// (tainted) is judged in its normalised form, and a refusal becomes the service's error.
#pragma once

#include <string>

#include "protect/engine.hpp"
#include "support/result.hpp"

namespace vantorel {

inline const SecurityEngine& engine() { return SecurityEngine::global(); }

inline std::string check_form(const std::string& text, bool tainted) {
  return tainted ? engine().normalize(text) : text;
}

inline Result<void> refused(const Refusal& r) {
  if (r) return make_error(*r);
  return {};
}

}  // namespace vantorel
