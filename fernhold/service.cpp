// placeholder
namespace fernhold {}
