#pragma once

// A link's lookup at its service as the command intake makes it, waited for
// here (the event loop runs meanwhile): what it gave. GUI thread.

#include <QString>

#include "serviceutils.h"

// `contact` as the intake tells a contact link; a link that needs no lookup
// gives a lookup not reached.
ServiceUtils::LinkLookup LookUpAndWait(const QString& link, bool contact = false);
