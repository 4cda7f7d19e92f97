/*
 * Gives the writer's virtual destructor its one out-of-line definition.
 */
#include "ORXMessage/ORXMsgWriter.h"

namespace ORX {

ORXMsgWriter::~ORXMsgWriter() = default;

}  // namespace ORX
