/*
 * Compares an environment variable with a wanted word, length first, then character by character.
 */
#include "disk/environment.h"

#include <cstdint>

#include "platform/platform.h"

namespace disk {

bool EnvironmentIs(std::string_view name, std::string_view wanted, bool ignoreCase) {
  char value[32];
  uint16_t length = 0;
  if (!platform::GetEnvironment(name, value, sizeof value, length)) return false;
  if (length != wanted.size()) return false;
  for (uint16_t i = 0; i < length; ++i) {
    char c = value[i];
    // Only the value is raised, so with `ignoreCase` the caller must pass `wanted` in upper case.
    if (ignoreCase && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != wanted[i]) return false;
  }
  return true;
}

}  // namespace disk
