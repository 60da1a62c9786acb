// The process entry hands over to the application's start-up.
#include "run.hpp"

int main() { tevo::app::run(); }
