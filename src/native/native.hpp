// Plain C++ cores of tavik.markets: computation over plain buffers, with no
// Python in it. Each core has its own header under src/native/ and is reached
// from the module through a thin adapter in the subsystem that uses it.
#pragma once
