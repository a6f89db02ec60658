// "--identify": prints the worker's protocol tag and the core library's version.
#pragma once

namespace quor {

int IdentifyCore();

}  // namespace quor
