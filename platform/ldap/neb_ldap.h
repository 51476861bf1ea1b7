/* Stand-in for the platform maker's library that message loops register with. */
#ifndef NEB_LDAP_H
#define NEB_LDAP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called by each FID loop thread once when it starts. */
__attribute__((visibility("default"))) int nebLdapAttachedToMsgQ(void);
/* Called by each FID loop thread once, last, before it ends. */
__attribute__((visibility("default"))) int nebLdapDetachedFromMsgQ(void);

#ifdef __cplusplus
}
#endif

#endif
