// placeholder until the module is built
namespace ori {}
