#include "rivirivevi/templates.h"

namespace rivirivevi {

// Nothing to compile until the pages exist; the template engine comes with them.
net::Error compilePageTemplates() { return {}; }

}  // namespace rivirivevi
