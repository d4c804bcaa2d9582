#pragma once

#include <QString>

namespace MacKivo {

// The computer's name as people know it: the pretty host name, else the host name, else "Mac".
QString computerName();

} // namespace MacKivo
