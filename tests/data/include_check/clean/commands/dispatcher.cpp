#include "commands/dispatcher.h"
#include "support/text.h"
#include "generated_elsewhere.h"
