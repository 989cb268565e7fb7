#include "networkInfo.h"
