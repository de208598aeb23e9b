// The async runtime in one include: the worker pool and tasks, the blocking
// pool's calls and the asynchronous lock.
#pragma once

#include "base/async_mutex.h"
#include "base/blocking_pool.h"
#include "base/runtime_core.h"
