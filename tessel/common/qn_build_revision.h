// The source revision this build was made from: "<branch>:<short commit>" as git gave it when
// the program was built, or the empty text for a build from a tree without git. Written at
// every build (cmake/QnRevision.cmake), so a banner never names a commit the build is not from.
#ifndef QN_BUILD_REVISION_H
#define QN_BUILD_REVISION_H

const char *QN_BuildRevision(void);

#endif
