#pragma once
#include "store/b.h"
