#include "AppstreamStartup.h"

int main()
{
    return appstream::appstreamMain();
}
