#include "transport.h"

namespace zarvel {

Transport::~Transport() = default;

} // namespace zarvel
