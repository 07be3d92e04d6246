#pragma once

#include <QString>

// A readable description of a libuv error code, as the user sees it in an error line.
QString describeUvError(int code);
