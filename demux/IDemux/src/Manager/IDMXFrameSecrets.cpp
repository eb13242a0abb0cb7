/*
 * Hands out one read-only record of fixed values, the same object for each caller during the
 * program's whole life.
 */
#include "Manager/IDMXFrameSecrets.h"

const IdmxFrameSecrets& IdmxDefaultFrameSecrets() {
  static const IdmxFrameSecrets kDefaults = {
      {'V', 't', 'C', 'o', 'd', 'e', 'c', 'C', 'h', 'e', 'c', 'k'},
      {'V', 't', 'P', 'o', 'i', 'n', 't', 'O', 'f', 'S', 'a', 'l', 'e', '#', '1', '6'},
      {{'V', 'C', 'F', '1'}, {'V', 'C', 'F', '2'}},
  };
  return kDefaults;
}
