#include "tevo/laz/laz.hpp"
