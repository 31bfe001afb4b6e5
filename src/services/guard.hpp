// How a service consults the protection engine: text that came from outside the program
// (tainted) is judged in its normalised form, every check goes through the protection
// policy in force (none: the rules as they stand), and a refusal becomes the service's
// error.
#pragma once

#include <string>

#include "protect/engine.hpp"
#include "protect/policy.hpp"
#include "support/result.hpp"

namespace vantorel {

inline const SecurityEngine& engine() { return SecurityEngine::global(); }

inline std::string check_form(const std::string& text, bool tainted) {
  return tainted ? engine().normalize(text) : text;
}

inline Result<void> refused(const Verdict& v) {
  if (v.outcome == Outcome::Refused) return make_error(v.refusal);
  return {};
}

// One check under the policy; a report lets the service go on.
inline Result<void> guard(const Inspection& what) { return refused(inspect(what)); }

// Whether checks about files need to know where the file really is (the policy scopes
// some exclusions by directory); only then do services resolve paths for it.
inline bool policy_scopes_files() {
  const Policy* policy = installed_policy();
  return policy != nullptr && policy->scopes_files();
}

}  // namespace vantorel
