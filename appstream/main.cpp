#include "AppstreamStartup.h"

using namespace vexa::appstream;

int main()
{
    return vexa::appstream::appstreamMain();
}
