#include "mqtt_controller.h"
