#pragma once

// The path-safety routines that every file of the runtime extensions passes through.
#include "tolvane/extensions/files/bounded_read.h"
#include "tolvane/extensions/files/local_source_path.h"
#include "tolvane/extensions/files/new_uuid.h"
#include "tolvane/extensions/files/path_rules.h"
#include "tolvane/extensions/files/private_path.h"
#include "tolvane/extensions/files/safe_file_name.h"
