#pragma once

#include <exception>
#include <string>

namespace vlbodvar::common {

// The calling thread's stack as text, one frame a line.
std::string StackTrace();

// What an escaped exception says: its type and what(), or "unknown exception".
std::string DescribeException(const std::exception_ptr& failure);

}  // namespace vlbodvar::common
