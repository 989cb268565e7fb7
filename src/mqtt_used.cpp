#include "mqtt_used.h"
