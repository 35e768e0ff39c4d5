#pragma once

// The service's JSON layer: reader.hpp and writer.hpp for the calls, meta.hpp for
// declaring records and custom readers and writers, value.hpp for free values.

#include "core/json/error.hpp"
#include "core/json/meta.hpp"
#include "core/json/raw_json.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
