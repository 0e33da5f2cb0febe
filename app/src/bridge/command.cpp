#include "bridge/command.hpp"
