/*
 * Defines the default destructor of the base that KorHashTable derives from.
 */
#include "KorCollecRoot.h"

KorCollecRoot::~KorCollecRoot() = default;
