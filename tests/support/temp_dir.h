// Moved: the base-level test helpers live in support/base/.
#pragma once
#include "support/base/temp_dir.h"
