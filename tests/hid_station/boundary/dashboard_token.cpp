// Planted: the dashboard reaching a token. The build must refuse it.
#include <p11-kit/p11-kit.h>
