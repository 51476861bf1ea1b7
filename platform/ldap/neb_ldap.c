/* The stand-ins do nothing: on the target, the maker's library takes their place. */
#include "neb_ldap.h"

int nebLdapAttachedToMsgQ(void) { return 0; }

int nebLdapDetachedFromMsgQ(void) { return 0; }
