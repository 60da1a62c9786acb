#include "tevo/las/format.hpp"
