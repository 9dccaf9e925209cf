// The engine's data files as a whole: their records, reading them at start-up and writing them as
// they change. Each concern has a header of its own beside this one.
#pragma once

#include "engine/data/readers.hpp"
#include "engine/data/records.hpp"
#include "engine/data/writer.hpp"
