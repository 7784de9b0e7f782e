#pragma once
// The one include for reading and writing values: every codec and the record
// toolkit. How a record or an enumeration is declared, and what the codecs
// accept, is told at the top of wire/record_toolkit.hpp.

#include "wire/codec.hpp"
#include "wire/container_codecs.hpp"
#include "wire/record_toolkit.hpp"
#include "wire/scalar_codecs.hpp"
