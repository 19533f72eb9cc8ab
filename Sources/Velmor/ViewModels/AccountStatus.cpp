#include "ViewModels/AccountStatus.h"
