#pragma once
// Which instruction set the streaming loops may use on this machine, and the saving of the wide
// register state around them. The kernel saves only the SSE registers for a driver: code that runs
// the AVX2 or AVX-512 loops at DISPATCH_LEVEL holds a VectorStateScope for as long as it does, and
// runs the baseline loops when the scope could not save the state.

#include "Platform.h"
#include "VectorUnit.h"

// The widest unit the processor has and the system saves state for. Cheap enough for a start-up
// path; the result does not change while the system runs.
VectorUnit SelectVectorUnit();

class VectorStateScope {
public:
    // Saves the state `unit` needs (nothing for the baseline). IRQL <= DISPATCH_LEVEL, and the
    // scope ends at the IRQL where it began.
    explicit VectorStateScope(VectorUnit unit);
    ~VectorStateScope();
    VectorStateScope(const VectorStateScope&) = delete;
    VectorStateScope& operator=(const VectorStateScope&) = delete;

    // The unit the loops may use inside this scope: the requested one, or the baseline when the
    // state could not be saved.
    VectorUnit Unit() const { return unit_; }

private:
    XSTATE_SAVE save_;
    VectorUnit unit_;
};
