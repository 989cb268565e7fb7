#include "file_operations.h"
