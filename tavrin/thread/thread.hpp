// tavrin_thread: the whole public interface.
#pragma once

#include "tavrin/errors/exception.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/thread/raw_heap_memory.hpp"
