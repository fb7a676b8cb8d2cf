#pragma once

// Ports carry keys, plaintexts and generated secrets in the one wiping buffer of the project.

#include "common/secret_bytes.hpp"

namespace kestro::app {

using SecretBytes = common::SecretBytes;

}  // namespace kestro::app
