// UTF-8 validity lives in the text module; this name stays for its callers.
#pragma once

#include "tevo/common/text.hpp"
