import type { ReactNode } from 'react';

// A page's title row: its icon, its title with the line under it, then the page's actions
// (children). Without a line, the title stands alone.
export default function PageHeader({
  className,
  icon,
  title,
  description,
  children,
}: {
  className: string;
  icon?: ReactNode;
  title: string;
  description?: ReactNode;
  children: ReactNode;
}) {
  return (
    <header className={className}>
      {icon}
      {description === undefined ? (
        <h1>{title}</h1>
      ) : (
        <div>
          <h1>{title}</h1>
          <p>{description}</p>
        </div>
      )}
      {children}
    </header>
  );
}
