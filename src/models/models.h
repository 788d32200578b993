// The shared records of every program: their in-memory form and their JSON.
#pragma once

#include "models/attendance.h"
#include "models/codec.h"
#include "models/devices.h"
#include "models/org.h"
#include "models/overtime.h"
#include "models/periods.h"
#include "models/schedule.h"
#include "models/users.h"
